# The home screen's start ends every core of this user, and a refused connect needs no other
# core running: one such test at a time, and never beside another test. The window draws the
# build's assets.
set_tests_properties(client.test_ui_payment PROPERTIES RESOURCE_LOCK talvex_fixed_ports RUN_SERIAL TRUE TIMEOUT 600)
if(TARGET talvex_ui_assets)
  add_dependencies(client_test_ui_payment talvex_ui_assets)
endif()
