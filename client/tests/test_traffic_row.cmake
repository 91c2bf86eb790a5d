# Grabs the window's pixels: the software renderer draws the same everywhere.
set_tests_properties(client.test_traffic_row PROPERTIES
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_QUICK_BACKEND=software;QT_FORCE_STDERR_LOGGING=1")
