# Sorts the leaks of LeakSanitizer reports by who lost the memory, one leak per paragraph.
#
#   awk -v root=REPOSITORY/ -v node=NODE_EXECUTABLE -f scripts/leak_owners.awk REPORT...
#
# A leak is ours when, walking its allocation stack outwards from the allocator, the first frame
# that belongs either to this repository or to Node.js is ours: our code allocated the memory, or
# a library that our code called did. When a frame of Node.js (its executable, or the libnode of a
# Node.js built as a shared library) comes first, Node.js or V8 allocated the memory itself, inside
# a napi_* call made on our behalf or for its own reasons, and the leak is theirs. Frames of other
# libraries (the sanitizer runtime, the C and C++ runtimes, GLib) decide nothing, and neither do
# frames in node_modules/ (node-addon-api's headers, or a Node.js installed from npm).
#
# Prints every leak of ours whole, then one line "leaks OURS THEIRS".
BEGIN { RS = ""; ORS = "\n\n"; ours = 0; theirs = 0 }

# The frame's file or module: "#N 0xADDR in FUNCTION FILE:LINE" or "... (MODULE+0xOFFSET)".
function location(frame,   fields, count, place) {
  if (match(frame, /\([^()]+\+0x[0-9a-f]+\)$/)) {
    place = substr(frame, RSTART + 1, RLENGTH - 2)
    sub(/\+0x[0-9a-f]+$/, "", place)
    return place
  }
  count = split(frame, fields, " ")
  return fields[count]
}

function ownerOf(frame,   place) {
  place = location(frame)
  if (place == node || place ~ /\/libnode\.so[.0-9]*$/) return "theirs"
  if (index(place, root) == 1 && index(place, "/node_modules/") == 0) return "ours"
  return ""
}

/leak of/ {
  owner = ""
  lines = split($0, frames, "\n")
  for (i = 1; i <= lines && owner == ""; i++) {
    if (frames[i] ~ /^ *#[0-9]+ /) owner = ownerOf(frames[i])
  }
  if (owner == "ours") {
    ours++
    print
  } else {
    theirs++
  }
}

END { ORS = "\n"; print "leaks " ours " " theirs }
