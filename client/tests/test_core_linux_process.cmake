# Ends every process of this user named "talvexlabfw": never beside another test
# (an engine test's core would be ended too).
set_tests_properties(client.test_core_linux_process PROPERTIES RUN_SERIAL TRUE)
