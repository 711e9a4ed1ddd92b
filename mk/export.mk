# The ONNX files a board without torch needs, written on a machine with torch:
#   make export-board [EXPORT_ARGS="--arch b4 --weights-folder DIR --out DIR"]
# (scripts/export_board.py says what each file holds). Installs the exporter's extra first.
EXPORT_ARGS ?=

.PHONY: export-board export-extra
export-extra:
	$(PY) -m pip install -q --no-deps -r requirements/models.txt -r requirements/export.txt

export-board: export-extra
	$(PY) scripts/export_board.py $(EXPORT_ARGS)
