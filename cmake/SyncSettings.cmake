# LAUNCHER_TEST_SKIP_SYNCS makes every file and folder sync of the platform layer do nothing, so the
# crash-state check can show what a build without them loses. A release must never be built so.
function(launcher_check_test_skip_syncs build_type skip_syncs)
  if(skip_syncs AND build_type MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    message(FATAL_ERROR "LAUNCHER_TEST_SKIP_SYNCS is for test builds only: a ${build_type} build without syncs "
                        "can lose or corrupt installed files on a power cut. Configure it with another "
                        "CMAKE_BUILD_TYPE (Debug) or turn the option off.")
  endif()
endfunction()
