# Where a coroutine may be started with co_spawn. The runtime's io_context
# runs on several threads, and a composed wait (awaitable operators,
# parallel groups) must complete all of its branches on one strand, so a
# top-level coroutine starts only through core::runtime::spawn, which gives
# it a strand of its own. co_spawn itself stands only
#   - in core/runtime (spawn is made of it),
#   - on the caller's own executor: a name bound to
#     `co_await asio::this_coro::executor` before the call, or that
#     expression itself (the branches of a composed wait),
#   - on a private io_context: a name declared as an io_context object
#     (not a reference) before the call, which one thread runs.
# Any other mention of co_spawn (another executor, a using-declaration) is
# refused, and so is core::runtime::io() in a feature or a host: they reach
# the runtime only through spawn and the executors it hands out.
#
# Either ROOT (the source tree: src/, tests/ and bench/ are read) or FILE
# and AS (one file, judged as though it stood at the path AS below the
# tree). EXPECT is "clean" (the default) or "refused".

cmake_minimum_required(VERSION 3.20)

if(NOT DEFINED EXPECT)
  set(EXPECT clean)
endif()

set(faults "")

function(judge path text)
  set(found "")
  # Comments say what they like; the code is what is judged.
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" code "${text}")
  string(REGEX REPLACE "//[^\n]*" "" code "${code}")
  if(path MATCHES "^src/(features|host)/" AND code MATCHES "runtime::io[ \t\r\n]*\\(")
    list(APPEND found "${path}: core::runtime::io() outside the core (start work with core::runtime::spawn)")
  endif()
  if(path MATCHES "^src/core/runtime\\.(hpp|cpp)$")
    set(faults "${faults};${found}" PARENT_SCOPE)
    return()
  endif()
  set(rest "${code}")
  set(offset 0)
  while(TRUE)
    string(FIND "${rest}" "co_spawn" at)
    if(at EQUAL -1)
      break()
    endif()
    string(SUBSTRING "${rest}" 0 ${at} before_here)
    string(SUBSTRING "${rest}" ${at} -1 tail)
    string(LENGTH "${before_here}" skipped)
    math(EXPR offset "${offset} + ${skipped}")
    string(SUBSTRING "${code}" 0 ${offset} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks line)
    math(EXPR line "${line} + 1")
    string(SUBSTRING "${tail}" 8 -1 rest)
    math(EXPR offset "${offset} + 8")
    # The include of Asio's header.
    if(tail MATCHES "^co_spawn\\.hpp")
      continue()
    endif()
    set(allowed FALSE)
    if(tail MATCHES "^co_spawn[ \t\r\n]*\\([ \t\r\n]*([^,]*),")
      set(executor "${CMAKE_MATCH_1}")
      string(STRIP "${executor}" executor)
      if(executor MATCHES "^co_await[ \t\r\n]+(boost::)?asio::this_coro::executor$")
        set(allowed TRUE)
      elseif(executor MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
        if(before MATCHES "[^A-Za-z0-9_]${executor}[ \t\r\n]*(=|\\{|\\()[ \t\r\n]*co_await[ \t\r\n]+(boost::)?asio::this_coro::executor")
          set(allowed TRUE)
        elseif(before MATCHES "io_context[ \t\r\n]+${executor}[ \t\r\n]*[;{(]")
          set(allowed TRUE)
        endif()
      endif()
    else()
      set(executor "(not a call)")
    endif()
    if(NOT allowed)
      list(APPEND found "${path}:${line}: co_spawn on `${executor}` (start a coroutine with core::runtime::spawn, or spawn on the caller's own executor or on a private io_context)")
    endif()
  endwhile()
  set(faults "${faults};${found}" PARENT_SCOPE)
endfunction()

if(DEFINED FILE)
  file(READ "${FILE}" text)
  judge("${AS}" "${text}")
else()
  file(GLOB_RECURSE sources RELATIVE "${ROOT}"
    "${ROOT}/src/*.cpp" "${ROOT}/src/*.hpp"
    "${ROOT}/tests/*.cpp" "${ROOT}/tests/*.hpp"
    "${ROOT}/bench/*.cpp" "${ROOT}/bench/*.hpp")
  list(SORT sources)
  foreach(path ${sources})
    file(READ "${ROOT}/${path}" text)
    string(FIND "${text}" "co_spawn" any)
    string(FIND "${text}" "runtime::io" reach)
    if(any EQUAL -1 AND reach EQUAL -1)
      continue()
    endif()
    judge("${path}" "${text}")
  endforeach()
endif()

list(REMOVE_ITEM faults "")
list(LENGTH faults count)
if(EXPECT STREQUAL "clean")
  if(count GREATER 0)
    list(JOIN faults "\n" listing)
    message(FATAL_ERROR "${listing}")
  endif()
elseif(count EQUAL 0)
  message(FATAL_ERROR "${AS}: nothing refused, but the case breaks the rule")
else()
  list(JOIN faults "\n" listing)
  message(STATUS "refused, as it should be:\n${listing}")
endif()
