# How a GoogleTest program of tests/ becomes CTest tests.
#
# Every test runs once, in a process shared with other tests of its program, so that no
# test can depend on running alone or leave behind state that breaks the ones after it.
# A program's tests are grouped by what they need, read from their source file and the
# test headers it includes:
#   program  they run a built program (QuorlinCL, QuorlinService) as a process
#   servers  they talk to a real server started on loopback (MariaDB, FTP, SSH, SMTP, ...)
#   unit     neither
# (a test that does both carries both labels). Each group is one CTest test, or, when its
# tests are slow ones, several that each run a share of them through GoogleTest's
# sharding, so that they run in parallel. `ctest -L <label>` runs a part.
#
# The groups are made of whole test suites, written as --gtest_filter patterns; the unit
# group is every test the other groups do not name, so a test that the reading misses
# still runs once (as a unit test). A suite of a group other than unit whose fixture keeps
# a set-up for all its tests (SetUpTestSuite or TearDownTestSuite in its class) is sharded
# by itself (<name>.<group>.<suite>[.Shard<i>of<n>]), so that each of its processes makes
# that set-up once for a shard's worth of its tests.

# Tests of a group in one process, by what the group needs (a parameterized test counts
# once for each value it is instantiated with), so that no shard takes much over a minute
# on an idle machine nor two under a full parallel run: a test that runs the program
# against a server (a kill point, say) takes up to half a minute of its own there, so it
# runs alone; one that runs the program, about five seconds.
set(QUORLIN_TESTS_PER_SHARD_program_servers 1)
set(QUORLIN_TESTS_PER_SHARD_program 3)
set(QUORLIN_TESTS_PER_SHARD_servers 20)
set(QUORLIN_TESTS_PER_SHARD_unit 50)
# Tests that run in a process of their own (still labelled as their group): a test whose
# subject is the process's whole memory, such as how the memory there is sizes the sort
# segments, can only show it before other tests have taken memory.
set(QUORLIN_TESTS_OWN_PROCESS
    SelectTest.LargeOrderByUnderAModestBudgetTakesMoreSegments)
# Rough tenths of a second a test of each group takes on an idle machine, so that CTest
# starts the long shards first on a clean tree (it learns the real times after a run).
set(QUORLIN_TEST_COST_program_servers 150)
set(QUORLIN_TEST_COST_program 50)
set(QUORLIN_TEST_COST_servers 5)
set(QUORLIN_TEST_COST_unit 2)
# Tests that take far longer than the others of their group, each with the seconds it
# took in a run of the whole suite on 8 busy processors (estimated from its processor time
# where the test was made cheaper since). Each runs as a CTest test of its
# own (<name>.<group>.<test>, labelled as its group) with that time as its cost: a clean
# tree has no times of its own, and among shards of one cost CTest would start such a
# test wherever its shard happened to come, often late enough to be the last one running
# while the other processors idle. A parameterized test is named as GoogleTest names it
# (Prefix/Suite.Test/value). A name that no test program has is reported when the tests
# are configured, so that the table follows renamed tests.
set(QUORLIN_LONG_TESTS
    "BackEnds/DatabaseCrashTest.ATableRebuildWaitsForTheFilterPassThatExtendsItsIndexStores/internal_sql 50"
    "BackEnds/DatabaseCrashTest.AReportThatOpenedAStoreBeforeAnUpdatesPassAnswersAsAScan/internal_sql 72"
    "BackEnds/DatabaseCrashTest.AReportWhileAFilteringUpdateHoldsItsIndexStoresOpenLeavesThemWhole/internal_sql 71"
    "BackEnds/DatabaseCrashTest.AReportWhileAnUpdateHoldsItsIndexStoresOpenLeavesThemWhole/internal_sql 40"
    "DatabaseFilterPassProgramTest.CrossReferenceAndFilterUpdatesKeepTheTableEqualToTheGroupedMainTable 69"
    "RemoteSourceBuildProgramTest.FTPBuildsWhatTheLocalSourceBuildsInBothModes 60"
    "RemoteSourceBuildProgramTest.SFTPBuildsWhatTheLocalSourceBuildsFromAKnownServerOnly 48"
    "RemoteSourceBuildProgramTest.HTTPBuildsTheServedLog 38"
    "DatabaseBuildProgramTest.EveryLogFamilyBuildsThroughProfileCreation 38")

# The text of a test source and of every test header it includes, directly or not.
function(quorlin_test_source_text file out)
  set(pending ${file})
  set(seen)
  set(text "")
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${current})
    file(READ ${current} content)
    string(APPEND text "${content}")
    file(STRINGS ${current} includes REGEX "^#include \"[^\"]+\"")
    get_filename_component(folder ${current} DIRECTORY)
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      foreach(candidate ${folder}/${header} ${CMAKE_CURRENT_SOURCE_DIR}/${header})
        if(EXISTS ${candidate})
          get_filename_component(candidate ${candidate} ABSOLUTE)
          list(APPEND pending ${candidate})
          break()
        endif()
      endforeach()
    endforeach()
  endwhile()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# How many values each parameterized suite of a source is instantiated with, where an
# instantiation lists them (::testing::Values(a, b, ...)): sets instances_<suite> in the
# caller's scope, added up over its instantiations. A suite instantiated from a list the
# reading cannot count (ValuesIn, Combine) counts one value there.
function(quorlin_test_instances source)
  file(READ ${source} text)
  set(suites)
  while(TRUE)
    string(FIND "${text}" "INSTANTIATE_TEST_SUITE_P(" at)
    if(at LESS 0)
      break()
    endif()
    math(EXPR at "${at} + 25")
    string(SUBSTRING "${text}" ${at} -1 text)
    if(NOT text MATCHES "^[ \t\r\n]*[A-Za-z0-9_]+,[ \t\r\n]*([A-Za-z0-9_]+),[ \t\r\n]*([A-Za-z:]*)\\(")
      continue()
    endif()
    set(suite ${CMAKE_MATCH_1})
    set(generator ${CMAKE_MATCH_2})
    string(LENGTH "${CMAKE_MATCH_0}" start)
    set(values 1)
    if(generator MATCHES "(^|:)Values$")
      # The generator's arguments, read a character at a time: its commas outside
      # brackets and string literals separate its values.
      string(SUBSTRING "${text}" ${start} 4000 body)
      string(LENGTH "${body}" length)
      set(depth 0)
      set(quoted "")
      set(escaped FALSE)
      set(i 0)
      while(i LESS length)
        string(SUBSTRING "${body}" ${i} 1 c)
        math(EXPR i "${i} + 1")
        if(quoted)
          if(escaped)
            set(escaped FALSE)
          elseif(c STREQUAL "\\")
            set(escaped TRUE)
          elseif(c STREQUAL quoted)
            set(quoted "")
          endif()
        elseif(c STREQUAL "\"" OR c STREQUAL "'")
          set(quoted "${c}")
        elseif(c MATCHES "[({]" OR c STREQUAL "[")
          math(EXPR depth "${depth} + 1")
        elseif(c MATCHES "[)}]" OR c STREQUAL "]")
          if(depth EQUAL 0)
            break()
          endif()
          math(EXPR depth "${depth} - 1")
        elseif(c STREQUAL "," AND depth EQUAL 0)
          math(EXPR values "${values} + 1")
        endif()
      endwhile()
    endif()
    if(NOT DEFINED instances_${suite})
      set(instances_${suite} 0)
    endif()
    math(EXPR instances_${suite} "${instances_${suite}} + ${values}")
    list(APPEND suites ${suite})
  endwhile()
  foreach(suite IN LISTS suites)
    set(instances_${suite} ${instances_${suite}} PARENT_SCOPE)
  endforeach()
endfunction()

# Adds the tests of one group (or one suite of it): count tests, which a --gtest_filter
# pattern names, run in shards of the group's size, each a CTest test named <base> or
# <base>.Shard<i>of<n>; appends their names to the list named by names_var.
function(quorlin_add_test_shards base target filter count group labels names_var)
  set(names ${${names_var}})
  set(per_shard ${QUORLIN_TESTS_PER_SHARD_${group}})
  math(EXPR shards "(${count} + ${per_shard} - 1) / ${per_shard}")
  if(shards LESS 1)
    set(shards 1)
  endif()
  math(EXPR cost "(${count} * ${QUORLIN_TEST_COST_${group}} + 5 * ${shards}) / (10 * ${shards})")
  set(index 0)
  while(index LESS shards)
    if(shards EQUAL 1)
      set(test_name ${base})
    else()
      set(test_name ${base}.Shard${index}of${shards})
    endif()
    add_test(NAME ${test_name} COMMAND ${target} --gtest_filter=${filter}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${test_name} PROPERTIES LABELS "${labels}" COST ${cost})
    if(shards GREATER 1)
      set_property(TEST ${test_name} APPEND PROPERTY ENVIRONMENT
                   GTEST_TOTAL_SHARDS=${shards} GTEST_SHARD_INDEX=${index})
    endif()
    list(APPEND names ${test_name})
    math(EXPR index "${index} + 1")
  endwhile()
  set(${names_var} ${names} PARENT_SCOPE)
endfunction()

# Registers the tests of program target (built from sources) as CTest tests named
# <name>.<group>[.Shard<i>of<n>] and puts their names in out.
function(quorlin_add_test_groups name target sources out)
  set(suites)
  foreach(source IN LISTS sources)
    quorlin_test_instances(${source})
    quorlin_test_source_text(${source} text)
    set(kinds)
    if(text MATCHES "QUORLIN_CL_PATH|QUORLIN_SERVICE_PATH")
      list(APPEND kinds program)
    endif()
    if(text MATCHES "SQLTestServerSettings|class ServerProcess|class SMTPTestServer|class DNSTestServer|class TestFileServer|struct LdapTestServer")
      list(APPEND kinds servers)
    endif()
    file(READ ${source} own_text)
    # The long tests this source defines.
    foreach(entry IN LISTS QUORLIN_LONG_TESTS)
      string(REGEX REPLACE " .*" "" long_test "${entry}")
      string(REGEX REPLACE "^([^/.]*/)?([A-Za-z0-9_]+)\\.([A-Za-z0-9_]+).*" "\\2;\\3" long_parts "${long_test}")
      list(GET long_parts 0 long_suite)
      list(GET long_parts 1 long_name)
      if(own_text MATCHES "\\(${long_suite},[ \t\r\n]*${long_name}[ \t\r\n]*\\)")
        list(APPEND long_tests_${long_suite} "${entry}")
        set_property(GLOBAL APPEND PROPERTY quorlin_long_tests_found "${long_test}")
      endif()
    endforeach()
    file(STRINGS ${source} macros REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)\\([A-Za-z0-9_]+")
    foreach(macro IN LISTS macros)
      string(REGEX REPLACE "^([A-Z_]+)\\(([A-Za-z0-9_]+).*" "\\1;\\2" parts "${macro}")
      list(GET parts 0 macro_name)
      list(GET parts 1 suite)
      if(NOT suite IN_LIST suites)
        list(APPEND suites ${suite})
        set(suite_count_${suite} 0)
        set(suite_kinds_${suite})
        set(suite_patterns_${suite} "${suite}.*")
      endif()
      # A suite defined in several files gets the kinds of all of them.
      list(APPEND suite_kinds_${suite} ${kinds})
      # A suite whose fixture class (defined here) keeps what it sets up for all its tests
      # in the process (a server started, a profile built once) is sharded by itself.
      if(own_text MATCHES "(class|struct) ${suite}[ :][^{]*{[^}]*(SetUp|TearDown)TestSuite\\(")
        set(suite_shares_setup_${suite} TRUE)
      endif()
      math(EXPR suite_count_${suite} "${suite_count_${suite}} + 1")
      # Parameterized suites carry the instantiation's prefix, typed ones the type's index.
      if(macro_name MATCHES "^TYPED_TEST")
        set(suite_patterns_${suite} "${suite}/*:*/${suite}/*")
      elseif(macro_name STREQUAL "TEST_P")
        set(suite_patterns_${suite} "${suite}.*:*/${suite}.*")
      endif()
    endforeach()
  endforeach()

  # Suites with a test that runs in a process of its own are not sharded by themselves.
  set(alone_suites)
  foreach(test IN LISTS QUORLIN_TESTS_OWN_PROCESS)
    string(REGEX REPLACE "\\..*" "" suite "${test}")
    list(APPEND alone_suites ${suite})
  endforeach()

  # The unit group is always made: it runs whatever the other groups leave.
  set(groups unit)
  set(group_count_unit 0)
  set(named_elsewhere)
  # Suites of a group other than unit whose tests share the suite's set-up in the process:
  # GoogleTest's sharding deals a group's tests out in turn, so that each of them would
  # land in a process of its own and make that set-up again. Such a suite gets shards of
  # its own, as many as its tests need at the group's size of a shard.
  set(whole_suites)
  foreach(suite IN LISTS suites)
    # A parameterized suite's macros run once for each value it is instantiated with.
    if(suite_patterns_${suite} MATCHES "^[A-Za-z0-9_]+\\.\\*:" AND instances_${suite} GREATER 0)
      math(EXPR suite_count_${suite} "${suite_count_${suite}} * ${instances_${suite}}")
    endif()
    set(kinds ${suite_kinds_${suite}})
    list(REMOVE_DUPLICATES kinds)
    list(SORT kinds)
    if(kinds AND suite_shares_setup_${suite} AND NOT suite IN_LIST alone_suites)
      string(REPLACE ";" "_" group "${kinds}")
      list(APPEND named_elsewhere ${suite_patterns_${suite}})
      list(APPEND whole_suites ${suite})
      set(whole_group_${suite} ${group})
      set(whole_labels_${suite} ${kinds})
      continue()
    endif()
    if(kinds)
      string(REPLACE ";" "_" group "${kinds}")
      list(APPEND named_elsewhere ${suite_patterns_${suite}})
    else()
      set(group unit)
      set(kinds unit)
    endif()
    if(NOT group IN_LIST groups)
      list(APPEND groups ${group})
      set(group_count_${group} 0)
    endif()
    set(group_labels_${group} ${kinds})
    set(suite_group_${suite} ${group})
    list(APPEND group_patterns_${group} ${suite_patterns_${suite}})
    math(EXPR group_count_${group} "${group_count_${group}} + ${suite_count_${suite}}")
  endforeach()
  set(group_labels_unit unit)
  if(named_elsewhere)
    set(group_patterns_unit "-${named_elsewhere}")
  else()
    set(group_patterns_unit "*")
  endif()

  # Tests of this program that run alone leave their group's filter.
  foreach(group IN LISTS groups)
    set(group_alone_${group})
    set(group_long_${group})
  endforeach()
  # So do its long tests (and the filter of a suite sharded by itself), each a test of
  # its own with its time as its cost.
  set(names)
  foreach(suite IN LISTS suites)
    foreach(entry IN LISTS long_tests_${suite})
      string(REGEX REPLACE "^([^ ]+) +([0-9]+)$" "\\1;\\2" long_parts "${entry}")
      list(GET long_parts 0 long_test)
      list(GET long_parts 1 seconds)
      if(suite IN_LIST whole_suites)
        set(group ${whole_group_${suite}})
        set(labels ${whole_labels_${suite}})
        list(APPEND whole_long_${suite} ${long_test})
        math(EXPR suite_count_${suite} "${suite_count_${suite}} - 1")
      else()
        set(group ${suite_group_${suite}})
        set(labels ${group_labels_${group}})
        list(APPEND group_long_${group} ${long_test})
        math(EXPR group_count_${group} "${group_count_${group}} - 1")
      endif()
      set(test_name ${name}.${group}.${long_test})
      add_test(NAME ${test_name} COMMAND ${target} --gtest_filter=${long_test}
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${test_name} PROPERTIES LABELS "${labels}" COST ${seconds})
      list(APPEND names ${test_name})
    endforeach()
  endforeach()
  foreach(test IN LISTS QUORLIN_TESTS_OWN_PROCESS)
    string(REGEX REPLACE "\\..*" "" suite "${test}")
    if(NOT suite IN_LIST suites)
      continue()
    endif()
    list(APPEND group_alone_${suite_group_${suite}} ${test})
  endforeach()

  foreach(group IN LISTS groups)
    string(REPLACE ";" ":" filter "${group_patterns_${group}}")
    if(group_alone_${group} OR group_long_${group})
      string(REPLACE ";" ":" alone "${group_alone_${group}};${group_long_${group}}")
      string(REGEX REPLACE "^:|:$" "" alone "${alone}")
      if(group STREQUAL "unit" AND named_elsewhere)
        string(APPEND filter ":${alone}")
      else()
        string(APPEND filter "-${alone}")
      endif()
    endif()
    if(group_alone_${group})
      foreach(test IN LISTS group_alone_${group})
        set(test_name ${name}.${group}.${test})
        add_test(NAME ${test_name} COMMAND ${target} --gtest_filter=${test}
                 WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
        set_tests_properties(${test_name} PROPERTIES LABELS "${group_labels_${group}}")
        list(APPEND names ${test_name})
      endforeach()
    endif()
    quorlin_add_test_shards(${name}.${group} ${target} "${filter}" ${group_count_${group}} ${group}
                            "${group_labels_${group}}" names)
  endforeach()
  foreach(suite IN LISTS whole_suites)
    set(group ${whole_group_${suite}})
    set(filter "${suite_patterns_${suite}}")
    if(whole_long_${suite})
      list(JOIN whole_long_${suite} ":" long)
      string(APPEND filter "-${long}")
    endif()
    quorlin_add_test_shards(${name}.${group}.${suite} ${target} "${filter}" ${suite_count_${suite}}
                            ${group} "${whole_labels_${suite}}" names)
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()
