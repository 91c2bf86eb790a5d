# The real talvex binary under Xvfb, driven through its accessible tree by a screen reader's
# means (blackbox/test_window_blackbox.py): privacy terms, location, connect, traffic,
# disconnect, closing the window.
talvex_add_window_test(client.test_window_blackbox test_window_blackbox.py 600)
