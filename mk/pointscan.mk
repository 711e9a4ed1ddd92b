# The detection pipeline's own shortcuts: its tests, its benchmark, and the real-YOLOv5 test extra.
.PHONY: test-pointscan bench-pointscan yolov5-extra
test-pointscan:
	$(PY) -m pytest tests/pointscan -q
bench-pointscan:
	$(PY) bench/bench_pointscan.py
yolov5-extra:
	$(PY) -m pip install -q --no-deps -r requirements/models.txt
