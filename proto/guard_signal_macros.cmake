# The CRI Signal enum names its values like the C library's signal macros (SIGTERM ...).
# Wraps the generated header so that it compiles whatever was included before it: the macros
# are saved and undefined before its declarations and restored after them.
# Usage: cmake -DHEADER=<path/api.pb.h> -DPROTO=<path/api.proto> -P guard_signal_macros.cmake
file(READ "${PROTO}" _proto)
string(REGEX MATCH "enum Signal {[^}]*}" _enum "${_proto}")
string(REGEX MATCHALL "SIG[A-Z0-9_]+" _names "${_enum}")
set(_pre "// Signal enum values collide with <csignal> macros: saved here, restored at the end.\n")
set(_post "")
foreach(_n ${_names})
  string(APPEND _pre "#pragma push_macro(\"${_n}\")\n#undef ${_n}\n")
  string(APPEND _post "#pragma pop_macro(\"${_n}\")\n")
endforeach()
file(READ "${HEADER}" _header)
file(WRITE "${HEADER}" "${_pre}${_header}${_post}")
