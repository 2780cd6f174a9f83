# The tests that start shells, once more as on Linux 4.18 (RHEL 8): pidfd_open,
# pidfd_send_signal, clone3 and close_range fail with ENOSYS for the test program and everything
# it starts (support/nosys.cc), so the session manager takes its paths for kernels without them.
add_library(oldkernel STATIC support/nosys.cc)
target_include_directories(oldkernel PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(oldkernel PUBLIC base GTest::gtest)

# old_kernel_test(<name> OF <program> [FILTER <GoogleTest filter>]): the GoogleTest program
# <program> built again as <name> with a main that installs the filter first (for the calls
# CALLS names, else for those Linux 4.18 lacks)
# (support/old_kernel_main.cc), its CTest tests named <PREFIX><test> (OldKernel.); FILTER picks the tests
# that start shells (it is the program's default, so discovery lists only those).
function(old_kernel_test name)
  cmake_parse_arguments(T "" "OF;FILTER;PREFIX" "CALLS" ${ARGN})
  if(NOT T_PREFIX)
    set(T_PREFIX "OldKernel.")
  endif()
  if(NOT T_FILTER)
    set(T_FILTER "*")
  endif()
  string(REPLACE ";" "," calls "${T_CALLS}")
  get_target_property(sources ${T_OF} SOURCES)
  get_target_property(libs ${T_OF} LINK_LIBRARIES)
  get_target_property(defs ${T_OF} COMPILE_DEFINITIONS)
  get_target_property(deps ${T_OF} MANUALLY_ADDED_DEPENDENCIES)
  list(REMOVE_ITEM libs GTest::gtest_main)
  add_executable(${name} ${sources} support/old_kernel_main.cc)
  target_link_libraries(${name} PRIVATE oldkernel ${libs})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE ${defs} OLD_KERNEL_FILTER="${T_FILTER}"
                                                OLD_KERNEL_CALLS="${calls}")
  if(deps)
    add_dependencies(${name} ${deps})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES TEST_PREFIX "${T_PREFIX}"
                       PROPERTIES TIMEOUT 300)
endfunction()

# The session manager's own tests in every tree (the sanitizers watch the SIGCHLD path too);
# the real program's, compiled once more each, in the plain tree only, for CI's time.
old_kernel_test(session_old_kernel_test OF session_test)
if(NOT AGENT_SANITIZE)
  old_kernel_test(run_old_kernel_test OF run_test
                  FILTER "RunCommand.WholeSession:RunCommand.ShellExitStatusAndRefusedSessions:RunCommand.ReconnectAnnouncesSurvivingSessions:*StopSignal.WhileServingKillsTheShells*")
  old_kernel_test(upgrade_old_kernel_test OF upgrade_test
                  FILTER "Upgrade.SessionsLiveOnUnderTheNewProgram:Upgrade.TenHandoversInARowLeaveNoDescriptorBehind:Upgrade.AProgramThatCannotTakeOverIsRefusedAndEverySessionAnswers")
  old_kernel_test(supervise_old_kernel_test OF agent_supervise_test
                  FILTER "Supervise.StopWhileAShellIsNotTakingItsInput")
  # Linux 5.3 has pidfd_open but cannot wait through a pidfd (P_PIDFD came in 5.4): the manager
  # takes the same path as without pidfds.
  old_kernel_test(session_linux53_test OF session_test PREFIX "Linux53." CALLS waitid_pidfd
                  FILTER "SessionTest.ProcessHandleIs*:SessionTest.NoZombieAndNoDescriptorLeftAfterManySessions:Codes/SessionExitTest.*")
endif()
