# The test documents live in shared/fixtures beside the checkout (one folder further up for a
# worktree one level deeper). Without them every test program would fail in set-up, so configuring
# stops here with the folders it looked in.
function(ptm_find_fixtures source_dir out)
  set(looked "")
  foreach(relative IN ITEMS "../shared/fixtures" "../../shared/fixtures")
    get_filename_component(candidate "${source_dir}/${relative}" ABSOLUTE)
    if(IS_DIRECTORY "${candidate}")
      set(${out} "${candidate}" PARENT_SCOPE)
      return()
    endif()
    string(APPEND looked "\n  ${candidate}")
  endforeach()
  message(FATAL_ERROR "the test documents are missing; none of these folders exists:${looked}")
endfunction()

# Run as a script (cmake -DPTM_FIXTURES_FROM=<checkout> -P Fixtures.cmake): the same lookup alone.
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  ptm_find_fixtures("${PTM_FIXTURES_FROM}" found)
  message(STATUS "test documents: ${found}")
endif()
