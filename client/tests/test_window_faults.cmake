# The real talvex binary meeting the faults a user meets (blackbox/test_window_faults.py): the
# backend stopped, slow and answering garbage behind a relay on the client's fixed addresses,
# ss-server stopped, the core killed at each stage, a data folder that cannot be made, a second
# start, a press during the disconnect and Exit beside a helper that hangs.
talvex_add_window_test(client.test_window_faults test_window_faults.py 900)
