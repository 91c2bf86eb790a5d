# Reset and the location choice ask for and end every talvexlabfw process of this user:
# never beside a test whose core runs.
set_tests_properties(client.test_ui_home_actions PROPERTIES RESOURCE_LOCK talvex_fixed_ports)
