# pywebview (GTK) showing the same splash page; prints "loaded <ns>" when the page has loaded.
import sys, time, webview

def wait_for_load(window):
    window.loaded.wait()
    print("loaded %d" % time.time_ns(), flush=True)

window = webview.create_window("Marrowkin", sys.argv[1] + "/splash.html", width=560, height=340,
                               frameless=True, resizable=False, on_top=True, background_color="#132629")
webview.start(wait_for_load, window, gui="gtk")
