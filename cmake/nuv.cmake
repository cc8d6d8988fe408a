# How the tree declares its targets.
#
# Every library gets an include root of its own under the build tree that
# mirrors only its own headers ("amqphandler/amqphandler.hpp"), so a target
# sees the headers of what it links and nothing else. There is no global
# include path.

set(NUV_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/nuv_include)

# A CTest time limit for every test case, in seconds. Generous: the suite must
# hold on a busy 2-core machine under the sanitizers.
set(NUV_TEST_TIMEOUT 300 CACHE STRING "default time limit of one test case, in seconds")

# Precompiled standard headers: every library shares nuv_pch, every test program
# nuv_test_pch (it adds gtest and gmock). Only our own headers are parsed per
# file. A header is used only with the flags it was made with: -pthread for
# all, whether or not a target's libraries ask for it; -Winvalid-pch says when
# it isn't.
set(NUV_PCH_HEADERS
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <expected> <filesystem> <functional> <map> <memory>
    <mutex> <optional> <set> <span> <sstream> <string> <string_view> <thread> <variant> <vector>)
# ccache caches what is built with a precompiled header only when it may trust
# the header's defines and time stamps.
foreach(lang C CXX)
    if(CMAKE_${lang}_COMPILER_LAUNCHER MATCHES "ccache$")
        set(CMAKE_${lang}_COMPILER_LAUNCHER
            ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros ${CMAKE_${lang}_COMPILER_LAUNCHER})
    endif()
endforeach()
function(_nuv_precompiled target pch)
    target_compile_options(${target} PRIVATE -pthread -Winvalid-pch)
    if(NOT target STREQUAL pch)
        target_precompile_headers(${target} REUSE_FROM ${pch})
    endif()
endfunction()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/nuv_pch.cpp CONTENT "// the precompiled header of the libraries\n")
add_library(nuv_pch OBJECT ${CMAKE_BINARY_DIR}/nuv_pch.cpp)
_nuv_precompiled(nuv_pch nuv_pch)
target_precompile_headers(nuv_pch PRIVATE ${NUV_PCH_HEADERS})

# nuv_library(<name> [INTERFACE|OBJECT] [SOURCES <src>...] [HEADERS <hdr>...]
#             [PUBLIC_LIBS <lib>...] [PRIVATE_LIBS <lib>...])
# Declares the library of the current directory. Its headers are every
# *.hpp/*.h of the directory, less those another library of the same directory
# names in its HEADERS; HEADERS lists them explicitly instead.
function(nuv_library name)
    cmake_parse_arguments(L "INTERFACE;OBJECT" "" "SOURCES;HEADERS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
    if(L_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "nuv_library(${name}): unknown arguments ${L_UNPARSED_ARGUMENTS}")
    endif()
    set(root ${NUV_INCLUDE_ROOT}/${name})
    if(L_INTERFACE)
        add_library(${name} INTERFACE)
        target_include_directories(${name} INTERFACE ${root})
        target_link_libraries(${name} INTERFACE ${L_PUBLIC_LIBS})
    else()
        set(kind STATIC)
        if(L_OBJECT)
            set(kind OBJECT)
        endif()
        add_library(${name} ${kind} ${L_SOURCES})
        target_include_directories(${name} PUBLIC ${root})
        _nuv_precompiled(${name} nuv_pch)
        target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
    endif()

    if(L_HEADERS)
        set_property(DIRECTORY APPEND PROPERTY NUV_CLAIMED_HEADERS ${L_HEADERS})
        _nuv_stage_headers(${name} ${L_HEADERS})
    else()
        # At the end of the directory, when every sibling has claimed its own.
        cmake_language(EVAL CODE "cmake_language(DEFER CALL _nuv_stage_headers [[${name}]])")
    endif()
endfunction()

# nuv_proto_library(<name> PROTOS <file>... [PUBLIC_LIBS <lib>...]): the messages
# and gRPC glue of the schemas of a directory under common/api, generated at
# build time into a root of the library's own, so that only the targets that
# link it see its headers. The schemas import each other by their path below
# common/api ("iamanager/v2/..."), and so do the generated headers; protobuf
# takes its base from the current source directory, set for these calls only.
function(nuv_proto_library name)
    cmake_parse_arguments(P "" "" "PROTOS;PUBLIC_LIBS" ${ARGN})
    set(gen ${CMAKE_BINARY_DIR}/gen/${name})
    file(MAKE_DIRECTORY ${gen})
    list(TRANSFORM P_PROTOS PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    nuv_library(${name} SOURCES ${P_PROTOS} PUBLIC_LIBS protobuf::libprotobuf gRPC::grpc++ ${P_PUBLIC_LIBS})
    set(CMAKE_CURRENT_SOURCE_DIR ${CMAKE_SOURCE_DIR}/common/api)
    protobuf_generate(TARGET ${name} LANGUAGE cpp PROTOC_OUT_DIR ${gen})
    protobuf_generate(TARGET ${name} LANGUAGE grpc PROTOC_OUT_DIR ${gen}
        GENERATE_EXTENSIONS .grpc.pb.h .grpc.pb.cc
        PLUGIN "protoc-gen-grpc=$<TARGET_FILE:gRPC::grpc_cpp_plugin>")
    # Generated code is not ours to keep warning-free, nor to compile as one
    # unit: protoc gives every file statics of the same names.
    target_compile_options(${name} PRIVATE -w)
    set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
    target_include_directories(${name} SYSTEM PUBLIC ${gen})
endfunction()

# Links the given headers of the current directory (all unclaimed ones when
# none are given) into the library's include root, at their path in the tree.
function(_nuv_stage_headers name)
    set(headers ${ARGN})
    if(NOT headers)
        file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
            ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
        get_property(claimed DIRECTORY PROPERTY NUV_CLAIMED_HEADERS)
        if(claimed)
            list(REMOVE_ITEM headers ${claimed})
        endif()
    endif()
    file(RELATIVE_PATH dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(root ${NUV_INCLUDE_ROOT}/${name})
    # Laid anew at each configure: a header removed or claimed by a sibling goes.
    file(REMOVE_RECURSE ${root})
    file(MAKE_DIRECTORY ${root}/${dir})
    foreach(header IN LISTS headers)
        if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
            message(FATAL_ERROR "${name}: no header ${dir}/${header}")
        endif()
        file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${root}/${dir}/${header} SYMBOLIC)
    endforeach()
endfunction()

# Test code is built for compile time, not speed: the libraries it tests keep
# the preset's optimisation and debug information. Test programs carry line
# tables only (backtraces and breakpoints by line); the Debug presets (asan,
# tsan) give them full debug information.
function(_nuv_test_compile_options target)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-O0 -g1>)
    target_link_libraries(${target} PRIVATE GTest::gmock)
    _nuv_precompiled(${target} nuv_test_pch)
endfunction()
if(CM_BUILD_TESTS)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/nuv_test_pch.cpp CONTENT "// the precompiled header of the test programs\n")
    add_library(nuv_test_pch OBJECT ${CMAKE_BINARY_DIR}/nuv_test_pch.cpp)
    _nuv_test_compile_options(nuv_test_pch)
    target_precompile_headers(nuv_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h> ${NUV_PCH_HEADERS})
endif()

# Each broker test starts a private RabbitMQ node of its own (testing/broker),
# which takes a few hundred MB and a core while it boots: ctest runs a few of
# them at once, whatever its -j, through a resource of that many slots. The
# nodes' boots still go one at a time (the broker's own start lock).
cmake_host_system_information(RESULT _nuv_cores QUERY NUMBER_OF_LOGICAL_CORES)
math(EXPR NUV_BROKER_SLOTS "${_nuv_cores} / 2")
if(NUV_BROKER_SLOTS LESS 2)
    set(NUV_BROKER_SLOTS 2)
elseif(NUV_BROKER_SLOTS GREATER 4)
    set(NUV_BROKER_SLOTS 4)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/nuv_resources.json
    "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"rabbitmq\": [{\"id\": \"0\", \"slots\": ${NUV_BROKER_SLOTS}}]}]}\n")
set(CTEST_RESOURCE_SPEC_FILE ${CMAKE_BINARY_DIR}/nuv_resources.json)

# nuv_test(<name> <sources...> LIBS <libs...> [BROKER_TESTS <regex>] [TIMEOUT <seconds>]): one test
# executable per directory; TIMEOUT raises the limit of each of its cases. The
# tests whose names match BROKER_TESTS start a private RabbitMQ node: they take
# one of the "rabbitmq" slots above. Being the longest tests, they are started
# first (a cost above the others'), and the other tests run beside them.
function(nuv_test name)
    if(NOT CM_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "" "BROKER_TESTS;TIMEOUT" "LIBS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT ${NUV_TEST_TIMEOUT})
    endif()
    add_executable(${name} ${T_UNPARSED_ARGUMENTS})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main testing_grpcexit)
    _nuv_test_compile_options(${name})
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "CM_BINARY_DIR=${CMAKE_BINARY_DIR}"
        ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:suppressions=${CMAKE_SOURCE_DIR}/scripts/lsan.supp:print_suppressions=0"
        TIMEOUT ${T_TIMEOUT}
        LABELS ${name})
    # Read by ctest after the discovered tests: a skipped test shows as skipped
    # (its reason in the output), and the broker tests take their lock.
    set(props "${CMAKE_CURRENT_BINARY_DIR}/${name}_props.cmake")
    set(lock "")
    if(T_BROKER_TESTS)
        set(lock "if(t MATCHES [==[${T_BROKER_TESTS}]==])\n        set_tests_properties(\"\${t}\" PROPERTIES RESOURCE_GROUPS rabbitmq:1 COST 1000)\n    endif()")
    endif()
    file(WRITE "${props}" "foreach(t IN LISTS ${name}_TESTS)
    set_tests_properties(\"\${t}\" PROPERTIES SKIP_REGULAR_EXPRESSION [==[\\[  SKIPPED \\]]==])
    ${lock}
endforeach()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${props}")
endfunction()

# nuv_compile_test(<name> <source> LIBS <libs...> [DEFINES <d>...] [PASS_REGULAR_EXPRESSION <re>])
# A test that compiles <source> (syntax only) as a target linking <libs> would,
# and passes when it compiles, or with PASS_REGULAR_EXPRESSION, when the
# compiler refuses it with that text.
function(nuv_compile_test name source)
    if(NOT CM_BUILD_TESTS)
        return()
    endif()
    cmake_parse_arguments(C "" "PASS_REGULAR_EXPRESSION" "LIBS;DEFINES" ${ARGN})
    # Never built: it only lends its include path and definitions to the test.
    string(MAKE_C_IDENTIFIER "nuv_compile_test_${name}" probe)
    add_library(${probe} OBJECT EXCLUDE_FROM_ALL ${source})
    target_link_libraries(${probe} PRIVATE ${C_LIBS})
    set(includes "$<TARGET_PROPERTY:${probe},INCLUDE_DIRECTORIES>")
    set(defines "$<TARGET_PROPERTY:${probe},COMPILE_DEFINITIONS>")
    add_test(NAME ${name}
        COMMAND ${CMAKE_CXX_COMPILER} -std=c++23 -fsyntax-only
            "$<$<BOOL:${includes}>:-I$<JOIN:${includes},;-I>>"
            "$<$<BOOL:${defines}>:-D$<JOIN:${defines},;-D>>"
            ${C_DEFINES} ${CMAKE_CURRENT_SOURCE_DIR}/${source}
        COMMAND_EXPAND_LISTS)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${NUV_TEST_TIMEOUT} LABELS compile_tests)
    if(C_PASS_REGULAR_EXPRESSION)
        set_tests_properties(${name} PROPERTIES PASS_REGULAR_EXPRESSION "${C_PASS_REGULAR_EXPRESSION}")
    endif()
endfunction()

# nuv_add_directories(<dir>...): adds each directory of the tree; a listed
# directory without a CMakeLists.txt fails the configure.
function(nuv_add_directories)
    foreach(dir IN LISTS ARGN)
        if(NOT EXISTS ${CMAKE_SOURCE_DIR}/${dir}/CMakeLists.txt)
            message(FATAL_ERROR "directory ${dir} is in the build but has no CMakeLists.txt")
        endif()
        add_subdirectory(${dir})
    endforeach()
endfunction()

# nuv_check_directories(<dir>...): every CMakeLists.txt of the tree below the
# root (outside the build trees and the given directories) must be listed.
function(nuv_check_directories)
    cmake_parse_arguments(D "" "" "KNOWN;OUTSIDE" ${ARGN})
    file(GLOB tops LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/*)
    set(found)
    foreach(top IN LISTS tops)
        if(NOT IS_DIRECTORY ${CMAKE_SOURCE_DIR}/${top} OR top MATCHES "^(\\.|build)" OR top IN_LIST D_OUTSIDE)
            continue()
        endif()
        file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${top}/CMakeLists.txt)
        list(APPEND found ${lists})
    endforeach()
    foreach(list IN LISTS found)
        get_filename_component(dir ${list} DIRECTORY)
        if(NOT dir IN_LIST D_KNOWN)
            message(FATAL_ERROR "directory ${dir} has a CMakeLists.txt but is not in the build: add it to NUV_DIRS")
        endif()
    endforeach()
endfunction()
