#!/bin/sh
# Doxygen's input filter for the public headers: in documentation lines, the
# markers "Request." and "(stored)" become links to their explanation in the
# zirvo.h overview (anchors requests and last_error), so that every function
# that carries one links to it without repeating the link in the header.
exec sed -E \
  -e '/^ *\* /s/ Request\.( |$)/ @ref requests "Request."\1/g' \
  -e '/^ *\* /s/\(stored\)/(@ref last_error "stored")/g' "$1"
