// Replacing a file whole, as `write-to-file` and `bootstrap` do. Opening a file for output empties
// it, so a failure halfway, a full disk say, would lose the old contents. Instead the new contents
// are written into a new file beside the old one, under a short name of its own, and put on the
// disk. Only then does the new file take the old one's owner, group and permissions, and its place;
// its directory is put on the disk after that. The new file is readable by its owner alone until
// then, or, where there was no old file, made as `open` would make it.
//
// A symbolic link stays as it is: the file that it names is replaced, in that file's directory.
// Where the new file cannot simply take the old one's place, the old one is written over from it,
// by overwrite_file alone: a file with other links, or whose owner, group or attributes the new
// file could not be given, so that every link and owner sees the new contents; a name that is a
// mount point, or leads to another device; and a file in a directory that takes no new files,
// whose new contents go to a file with no name elsewhere. A file that others share and that has
// no room for the new contents takes the new file's place after all, and the other links keep the
// old contents. What is not a plain file, such as a device, a pipe, or a path that leads to one of
// the program's own descriptors, as /dev/stdout does, is written in place as `open` writes it; a
// descriptor that the program only reads from is refused.
//
// An interruption while a file is being replaced removes the new file before the program ends as it
// would have, and so does the end of the program, for a new file that was never put in place. The
// move, and the writing over of a file once it is locked, are not interrupted.
#pragma once

#include "c/om.h"

// A stream on the new file. The path is taken as `open` takes it.
OmObject* open_om_file_beside(OmObject* path);

// Closes the stream and puts the new file in the old one's place. Gives the empty list, as `close`
// does.
OmObject* put_om_file_in_place(OmObject* stream);

// Closes the stream and removes the new file, whatever state either is in.
OmObject* discard_om_file_beside(OmObject* stream);
