# Installs a build under a scratch prefix and checks that the program, its manual page and the
# three completion files land where man and the shells look for them.
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch folder> -P check-install.cmake
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}): ${errors}")
endif()
foreach(file IN ITEMS
    bin/trovia-cli
    share/man/man1/trovia-cli.1
    share/bash-completion/completions/trovia-cli
    share/zsh/site-functions/_trovia-cli
    share/fish/vendor_completions.d/trovia-cli.fish)
  if(NOT EXISTS ${PREFIX}/${file})
    message(FATAL_ERROR "nothing installed at ${file}")
  endif()
endforeach()
file(REMOVE_RECURSE ${PREFIX})
