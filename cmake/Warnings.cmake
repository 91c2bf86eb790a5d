# Warnings are errors in our own code; third-party headers come in as SYSTEM includes.
function(talvex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-error=deprecated-declarations)
endfunction()

# Adds the sanitizer and fuzzer flags that the current build type asks for.
if(TALVEX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  # clang 14 cannot emit the function-type check for coroutine clones ("Cannot represent a
  # difference across sections"), so that one check of UBSan stays off.
  add_compile_options(-fno-sanitize=function)
  add_link_options(-fsanitize=address,undefined)
endif()
