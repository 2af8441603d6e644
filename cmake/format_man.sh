#!/bin/sh
# format_man.sh SOURCE OUTPUT: the plain-text page that "rinq -h" shows.
set -e
nroff -man -Tascii "$1" | col -bx > "$2.tmp"
mv "$2.tmp" "$2"
