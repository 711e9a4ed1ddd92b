"""show_image: panel layout (pyplot.show intercepted) and a real TkAgg window on a virtual display."""

import json
import os
import select
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from korvane import image as kimg


@pytest.fixture
def shown(monkeypatch):
    """Records the figure at each pyplot.show call, and the backends show_image asks for.

    matplotlib.use is intercepted too: show_image asks for TkAgg on every call, which needs a display;
    here the figures stay on Agg so that the layout can be checked anywhere.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    record = {"backends": [], "figures": []}
    monkeypatch.setattr(matplotlib, "use", lambda name, *args, **kwargs: record["backends"].append(name))

    def fake_show(*args, **kwargs):
        fig = plt.gcf()
        record["figures"].append([
            {"axis_on": ax.axison, "title": ax.get_title(),
             "images": [np.asarray(im.get_array()) for im in ax.get_images()],
             "x": ax.get_position().x0}
            for ax in fig.axes
        ])

    monkeypatch.setattr(plt, "show", fake_show)
    yield record
    plt.close("all")


def images(n, shape=(8, 10, 3)):
    rng = np.random.default_rng(n)
    return [rng.integers(0, 256, shape, dtype=np.uint8) for _ in range(n)]


class TestLayout:
    def test_list_of_three_gives_one_row_of_three_panels(self, shown):
        imgs = images(3)
        assert kimg.show_image(imgs, title="parts") is None
        (panels,) = shown["figures"]
        assert len(panels) == 3
        assert [p["x"] for p in panels] == sorted(p["x"] for p in panels)  # left to right
        assert not any(p["axis_on"] for p in panels)
        assert [p["title"] for p in panels] == ["", "", "parts"]
        for p, img in zip(panels, imgs):
            (drawn,) = p["images"]
            np.testing.assert_array_equal(drawn, img)  # as given: no channel reordering
        assert shown["backends"] == ["TkAgg"]

    def test_four_dimensional_array_gives_a_panel_per_image(self, shown):
        stack = np.stack(images(2))
        kimg.show_image(stack)
        (panels,) = shown["figures"]
        assert len(panels) == 2 and [p["title"] for p in panels] == ["", ""]
        np.testing.assert_array_equal(panels[1]["images"][0], stack[1])

    @pytest.mark.parametrize("image", [images(1), np.stack(images(1))], ids=["list", "array"])
    def test_one_element_gives_a_single_panel(self, shown, image):
        kimg.show_image(image, "one")
        (panels,) = shown["figures"]
        assert len(panels) == 1 and not panels[0]["axis_on"] and panels[0]["title"] == "one"

    @pytest.mark.parametrize("img", [images(1)[0], images(1, (8, 10))[0]], ids=["colour", "grey"])
    def test_single_image(self, shown, img):
        kimg.show_image(img, title="single")
        (panels,) = shown["figures"]
        assert len(panels) == 1 and not panels[0]["axis_on"] and panels[0]["title"] == "single"
        np.testing.assert_array_equal(panels[0]["images"][0], img)

    def test_backend_chosen_on_every_call_and_figure_released(self, shown):
        import matplotlib.pyplot as plt

        kimg.show_image(images(1)[0])
        kimg.show_image(images(2))
        assert shown["backends"] == ["TkAgg", "TkAgg"]
        assert plt.get_fignums() == []

    def test_tuple_is_no_list_and_has_no_shape(self, shown):
        with pytest.raises(AttributeError):
            kimg.show_image(tuple(images(2)))

    def test_empty_list_passes_on_the_subplots_error(self, shown):
        with pytest.raises(ValueError):
            kimg.show_image([])


WINDOW_SCRIPT = textwrap.dedent("""
    import json
    import numpy as np
    import matplotlib
    import matplotlib.pyplot as plt
    from korvane import image

    seen = {}
    real_show = plt.show

    def show_with_timer(*args, **kwargs):
        # The real show, with a timer that looks at the open window and then closes it.
        fig = plt.gcf()

        def look_and_close():
            window = fig.canvas.manager.window
            window.update_idletasks()
            seen.update(backend=matplotlib.get_backend(), mapped=bool(window.winfo_ismapped()),
                        width=window.winfo_width(), panels=len(fig.axes),
                        axes_off=[not ax.axison for ax in fig.axes],
                        titles=[ax.get_title() for ax in fig.axes])
            plt.close(fig)

        timer = fig.canvas.new_timer(interval=700)
        timer.single_shot = True
        timer.add_callback(look_and_close)
        timer.start()
        real_show(*args, **kwargs)

    plt.show = show_with_timer
    imgs = [np.full((40, 60, 3), v, np.uint8) for v in (0, 120, 240)]
    result = image.show_image(imgs, title="window")
    seen.update(returned=result, open_after=plt.get_fignums())
    print(json.dumps(seen))
""")


@pytest.fixture
def virtual_display():
    if shutil.which("Xvfb") is None:
        pytest.skip("Xvfb is not installed (scripts/setup.sh installs the xvfb package)")
    read_end, write_end = os.pipe()
    # -displayfd: the server picks a free display number itself and writes it to the pipe.
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "800x600x24", "-nolisten", "tcp"],
                              pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    try:
        ready, _, _ = select.select([read_end], [], [], 20)
        number = os.read(read_end, 64).decode().strip() if ready else ""
        if not number:
            pytest.fail("Xvfb did not report a display number")
        yield f":{number}"
    finally:
        os.close(read_end)
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def test_window_opens_on_a_virtual_display(virtual_display, tmp_path):
    pytest.importorskip("tkinter", reason="the interpreter has no Tk support")
    env = dict(os.environ, DISPLAY=virtual_display, MPLCONFIGDIR=str(tmp_path))
    env.pop("MPLBACKEND", None)
    done = subprocess.run([sys.executable, "-c", WINDOW_SCRIPT], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout.strip().splitlines()[-1])
    assert seen["backend"].lower() == "tkagg"
    assert seen["mapped"] and seen["width"] > 1
    assert seen["panels"] == 3 and all(seen["axes_off"])
    assert seen["titles"] == ["", "", "window"]
    assert seen["returned"] is None and seen["open_after"] == []


def test_without_a_display_the_backend_error_reaches_the_caller(tmp_path):
    code = textwrap.dedent("""
        import numpy as np
        from korvane import image
        try:
            image.show_image(np.zeros((4, 4)))
        except ImportError as e:
            print("ImportError", "TkAgg" in str(e))
    """)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    env["MPLCONFIGDIR"] = str(tmp_path)
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ImportError", "True"]
