# The real talvex binary under Xvfb, driven through its accessible tree by a screen reader's
# means (blackbox/test_window_blackbox.py). It runs the backend on the client's fixed
# addresses (127.0.0.1:18443 and :18080) and the core on its fixed ports, and the client's
# start ends every core of this user: one such test at a time, and never beside another test.
if(TARGET talvex)
  add_test(NAME client.test_window_blackbox
           COMMAND /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/blackbox/test_window_blackbox.py
                   --talvex $<TARGET_FILE:talvex> --devbackend $<TARGET_FILE:talvex-devbackend>
                   --data ${PROJECT_SOURCE_DIR}/devbackend/data/service.yaml
                   --ca ${TALVEX_DEV_CERT_DIR}/ca.pem)
  set_tests_properties(client.test_window_blackbox PROPERTIES
    LABELS client TIMEOUT 600 RESOURCE_LOCK talvex_fixed_ports RUN_SERIAL TRUE)
endif()
