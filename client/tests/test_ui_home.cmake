# Runs the real core on the fixed ports 11086, 11080 and 19495, and the home screen's start
# ends every core of this user: one such test at a time, and never beside another test.
set_tests_properties(client.test_ui_home PROPERTIES RESOURCE_LOCK talvex_fixed_ports RUN_SERIAL TRUE TIMEOUT 600)
