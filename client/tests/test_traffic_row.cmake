# Grabs the window's pixels: the software renderer draws the same everywhere.
set_property(TEST client.test_traffic_row APPEND PROPERTY ENVIRONMENT "QT_QUICK_BACKEND=software")
