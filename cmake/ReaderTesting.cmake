# reader_add_gtest(<target> LABEL <deliverable> SOURCES <files...> [LIBS <targets...>])
# One GoogleTest executable; every test case becomes a CTest test carrying the label.
include(GoogleTest)
enable_testing()
# Without the tests nothing needs GoogleTest: such a build configures where it is missing.
if(READER_TESTS)
  find_package(GTest REQUIRED)
endif()

# Tests that keep a core busy for five seconds or more. scripts/test runs twice as many tests
# at once as there are cores, since most tests wait on processes, brokers and serial lines;
# each of these counts as two, so that they do not pile up on a small machine.
set(READER_HEAVY_TESTS
    CompositeB9.EndToEndOnBothGrids
    ElasticModel.HeldOutGeneratedSetElasticAtLeastAsGoodAsRigid
    ElasticModel.TrainerRegeneratesTheCommittedTables
    ExtractionEndToEndTest.EveryFixtureGivesABoundedTemplate
    ExtractorDriverTest.EveryFixtureRunsToTheSecondGaborPass
    FlipSweep.EveryBitOfTheGroupDirectory
    FlipSweep.EveryBitOfTheMatcherGroupsDirectory
    FlipSweep.EveryBitOfTheOwnGroupsDirectory
    FingerprintRun.ReadmeRequestsGiveThePromisedAnswersAndCtrlCStopsEverything
    FingerprintRun.PrintsOf640x480And288x384EnrolAndIdentify
    FingerprintRun.APrintTheEngineDoesNotTakeIsLiftedAfterTheRequestsTime
    FingerprintRun.AnEnrolledFingerIsFoundAndAStrangerIsNot
    FingerprintRun.EachReadmesRequestOnTheRunIsAnswered
    FingerprintRunsAtOnce.BothAnswerTheReadmesFirstRequests
    Load.MemberBudgetAndSizeRefusalsLeaveNothingLoaded
    MinutiaeMatching.HeldOutGeneratedSetEqualErrorRate
    MinutiaeMatching.TrainerRegeneratesTheCommittedTables
    MultispectralStack.EveryFingerprintImageYieldsAStack
    QualityEstimationTest.InfoBitmapBuffersAndSmallImages
    RealPrints.OneInstanceAFingerIdentifiesEveryPrintAgainstTheOthers
    RootKill.KilledAtRandomMomentsInsideCreationAndDeletionEveryGroupIsWholeOrAbsent
    RunScriptStop.AProcessThatIgnoresItsStopIsEndedAndNamed
    TarnicEnrolKill.EndedInsideAnyWriteEnrolmentsStayWhole
    VerificationThresholds.QuenbyScoresClearTheLinesThresholds
    WholeRoad.EnrolVerifyAndIdentifyRealPrints
    WsqDecoder.CorruptStreamsNeverOverrun
    WsqDecoder.FuzzSeedsDecode
    WsqDecoder.OurStreamsOfEveryFixture
    WsqFilterBank.DecompositionMatchesTheReferenceOnEveryFixture
    WsqFilterBank.SynthesisInvertsAnalysisOnEveryFixture
    WsqQuality.RatioAndPsnrAtThreeQuartersOfABitPerPixel
    WsqReference.ReferenceDecodesOurStreams
    WsqReference.WeDecodeTheReferenceEncodersVariants)
# Each shard of the generated impostor pairs scores some 12,500 calibrated 1:1 comparisons.
foreach(shard RANGE 0 15)
  list(APPEND READER_HEAVY_TESTS CalibratedFloors/GeneratedImpostors.NoPairScoresAboveEitherFloor/${shard})
endforeach()
# One finger's eight prints through both simulated capture lines each.
foreach(finger RANGE 0 9)
  list(APPEND READER_HEAVY_TESTS Fingers/OutputDigests.EveryPrintGivesTheRecordedOutputsOnEveryLine/${finger})
endforeach()
# Each run of Process instructions re-initialises the processing object some fifty times.
foreach(run RANGE 0 3)
  list(APPEND READER_HEAVY_TESTS FourRuns/TellisProcessInstructions.TwentyFiveRunCleanOnOneEngine/${run})
endforeach()

function(reader_add_gtest name)
  cmake_parse_arguments(A "" "LABEL" "SOURCES;LIBS" ${ARGN})
  if(NOT READER_TESTS)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} testsupport GTest::gmock reader_gtest_main)
  # Test code dominates the build: its sources are compiled eight to a unit, so that the
  # GoogleTest, JSON and product headers are parsed and instantiated once per eight files, and
  # the tests' own code is optimised lightly (the code under test keeps its full optimisation).
  # Each test file keeps its code in namespace READER_UNITY_ID: a name unique to the file in
  # a combined unit, the anonymous namespace otherwise.
  target_compile_definitions(${name} PRIVATE READER_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/testdata")
  if(READER_UNITY_TESTS)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
                          UNITY_BUILD_UNIQUE_ID READER_UNITY_ID)
  else()
    target_compile_definitions(${name} PRIVATE READER_UNITY_ID=)
    target_precompile_headers(${name} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  endif()
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    TEST_LIST ${name}_TESTS
    PROPERTIES LABELS ${A_LABEL} TIMEOUT 300)
  # Discovery passes only the first entry of an ENVIRONMENT list on; set it on the
  # discovered tests from a file that ctest reads after the discovery file.
  set(env_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cmake)
  file(WRITE ${env_file}
    "if(${name}_TESTS)\n"
    "  set_tests_properties(\${${name}_TESTS} PROPERTIES ENVIRONMENT \""
    "READER_SOURCE_DIR=${PROJECT_SOURCE_DIR};"
    "READER_PYTHON=${READER_PYTHON};"
    "READER_MOSQUITTO=${MOSQUITTO_BIN}\")\n"
    "  foreach(heavy ${READER_HEAVY_TESTS})\n"
    "    list(FIND ${name}_TESTS \${heavy} at)\n"
    "    if(NOT at EQUAL -1)\n"
    "      set_tests_properties(\${heavy} PROPERTIES PROCESSORS 2)\n"
    "    endif()\n"
    "  endforeach()\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${env_file})
endfunction()
