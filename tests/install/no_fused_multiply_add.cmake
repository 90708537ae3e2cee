# Fails when any object of the cores holds a fused multiply-add: every
# multiply and add of the resampling must be rounded on its own, so one
# fused instruction (a compiler contracting, a set built with FMA) changes
# output bytes on some inputs.
#   cmake -DOBJDUMP=... -DOBJECTS=a.o|b.o|... -P no_fused_multiply_add.cmake
if(NOT OBJDUMP OR NOT EXISTS "${OBJDUMP}")
  message(FATAL_ERROR "no objdump to disassemble the objects with: '${OBJDUMP}'")
endif()
string(REPLACE "|" ";" objects "${OBJECTS}")
# x86: vfmadd231ps, vfnmsub213ss, vfmaddsub132ps, FMA4's vfmaddps, ...
# AArch64: fmla, fmls (vectors, also by element), fmadd, fmsub, fnmadd,
# fnmsub (scalars).
set(fused "[ \t](v?fn?m(add|sub)[a-z0-9]*|fml[as])[ \t]")
set(checked 0)
foreach(object IN LISTS objects)
  execute_process(COMMAND "${OBJDUMP}" -d --no-show-raw-insn "${object}"
                  OUTPUT_VARIABLE listing RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${object}: ${err}")
  endif()
  string(REGEX MATCHALL "[^\n]*${fused}[^\n]*" found "${listing}")
  if(found)
    list(GET found 0 first)
    list(LENGTH found count)
    message(FATAL_ERROR "${object}: ${count} fused multiply-adds, the first: ${first}")
  endif()
  math(EXPR checked "${checked} + 1")
endforeach()
message(STATUS "no fused multiply-add in ${checked} objects")
