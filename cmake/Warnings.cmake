# Warnings are errors in our own code; third-party headers come in as SYSTEM includes.
function(talvex_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-error=deprecated-declarations)
endfunction()

# Adds the sanitizer and fuzzer flags that the current build type asks for.
if(TALVEX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
