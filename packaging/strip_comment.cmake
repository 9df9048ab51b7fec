# Run by CPack on its staging tree, after the stripped install and before the
# package is packed: drops the compiler's .comment section from the
# programs, as Debian's own package builds (dh_strip) do.
file(GLOB_RECURSE programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(program ${programs})
  execute_process(COMMAND ${CPACK_PELNIX_STRIP} --remove-section=.comment ${program} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${CPACK_PELNIX_STRIP} --remove-section=.comment ${program} failed")
  endif()
endforeach()
