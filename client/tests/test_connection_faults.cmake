# The real core on the fixed ports 11086, 11080 and 19495, and ended by its image
# name: one such test at a time, and never beside another test.
set_tests_properties(client.test_connection_faults PROPERTIES RESOURCE_LOCK talvex_fixed_ports RUN_SERIAL TRUE)
