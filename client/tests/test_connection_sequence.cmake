# Asks the core's controller on the fixed port 19495, where no core may run meanwhile.
set_tests_properties(client.test_connection_sequence PROPERTIES RESOURCE_LOCK talvex_fixed_ports)
