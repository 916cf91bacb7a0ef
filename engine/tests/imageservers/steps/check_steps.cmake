# cmake -DCXX=<compiler> -DSOURCE_DIR=<top of the tree> -P check_steps.cmake
# A line's own step must be spelt as the step it replaces: the probe line builds when it names
# and defines LightsOff, and fails with the step check's message when the step is misspelt or
# defined without being named.
set(probe ${CMAKE_CURRENT_LIST_DIR}/step_probe.cpp)
set(failed FALSE)

# case: kOwnSteps, step name, the message expected ("builds": no message at all)
set(cases
  "videostep::kLightsOff|LightsOff|builds"
  "videostep::kLightsOff|LightOff|names LightsOff in kOwnSteps but defines no step of that name"
  "videostep::kNone|LightsOff|defines LightsOff in place of the shared step")
foreach(c ${cases})
  string(REPLACE "|" ";" fields "${c}")
  list(GET fields 0 own)
  list(GET fields 1 name)
  list(GET fields 2 expected)
  execute_process(
    COMMAND ${CXX} -std=c++17 -fsyntax-only -Wall -Wextra -I${SOURCE_DIR}
            "-DPROBE_OWN_STEPS=${own}" "-DPROBE_STEP=${name}" ${probe}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "builds")
    if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
      message(SEND_ERROR "steps: kOwnSteps ${own}, step ${name} should build cleanly:\n${err}")
      set(failed TRUE)
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "steps: kOwnSteps ${own}, step ${name} built; it must not")
    set(failed TRUE)
  else()
    string(FIND "${err}" "${expected}" at)
    if(at EQUAL -1)
      message(SEND_ERROR "steps: kOwnSteps ${own}, step ${name} failed without \"${expected}\":\n${err}")
      set(failed TRUE)
    endif()
  endif()
endforeach()
if(failed)
  message(FATAL_ERROR "steps: a line's steps are not checked as they must be")
endif()
