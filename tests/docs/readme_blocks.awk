# The indented blocks of one README section whose first line matches a
# pattern, their four leading blanks removed:
#   awk -v section='## Install' -v first='^DESTDIR=' -f readme_blocks.awk README.md
/^## / { in_section = ($0 == section); next }
!in_section { next }
/^    / {
  line = substr($0, 5)
  if (!in_block) { in_block = 1; wanted = (line ~ first) }
  if (wanted) print line
  next
}
{ in_block = 0 }
