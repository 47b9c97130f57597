# desktop_exec_argument(<path> <out>): <path> as one argument of a desktop entry's Exec value.
# An argument holding a reserved character is quoted, with ", `, $ and \ escaped inside the
# quotes; a % is doubled (it would start a field code); then the value is escaped as every
# string value of the file is (\ first), which GLib undoes before it reads the quoting.
function(desktop_exec_argument path out)
  set(arg "${path}")
  set(reserved " |\t|\n|\"|'|\\\\|>|<|~|\\||&|;|\\$|\\*|\\?|#|\\(|\\)|`")
  if(arg MATCHES "${reserved}")
    string(REPLACE "\\" "\\\\" arg "${arg}")
    string(REPLACE "\"" "\\\"" arg "${arg}")
    string(REPLACE "`" "\\`" arg "${arg}")
    string(REPLACE "$" "\\$" arg "${arg}")
    set(arg "\"${arg}\"")
  endif()
  string(REPLACE "%" "%%" arg "${arg}")
  string(REPLACE "\\" "\\\\" arg "${arg}")
  string(REPLACE "\n" "\\n" arg "${arg}")
  string(REPLACE "\t" "\\t" arg "${arg}")
  string(REPLACE "\r" "\\r" arg "${arg}")
  set(${out} "${arg}" PARENT_SCOPE)
endfunction()

# desktop_exec_command(<path> <out>): the Exec value that starts the program at <path>. GLib
# looks for the program under its name as written, before a %% is read as %, so a path that
# holds a % is started through env, which is found on PATH.
function(desktop_exec_command path out)
  desktop_exec_argument("${path}" arg)
  if(path MATCHES "%")
    set(arg "env ${arg}")
  endif()
  set(${out} "${arg}" PARENT_SCOPE)
endfunction()
