// Replacing a file whole, as `write-to-file` and `bootstrap` do. Opening a file for output empties
// it, so a failure halfway, a full disk say, would lose the old contents. Instead the new contents
// are written into a new file beside the old one, readable by its owner alone, under a short name
// of its own, and put on the disk. Only then does the new file take the old one's owner, group and
// permissions, and its place; its directory is put on the disk after that.
//
// A symbolic link stays as it is: the file that it names is replaced, in that file's directory. A
// file with other links, or whose owner or group the new file could not be given, is written over
// instead, from the new file, so that every link and owner sees the new contents, once room for all
// of them is known to be there. Without it, the new file takes the old one's place after all, and
// the other links keep the old contents, never a piece of the new ones. What is not a plain file,
// such as a device, a pipe, or a path that leads to one of the program's own descriptors, as
// /dev/stdout does, is written in place as `open` writes it, and so is a file in a directory that
// takes no new files.
//
// An interruption while a file is being replaced removes the new file before the program ends as it
// would have, and so does the end of the program, for a new file that was never put in place. The
// move, and the writing over of a file, are not interrupted.
#pragma once

#include "c/om.h"

// A stream on the new file. The path is taken as `open` takes it.
OmObject* open_om_file_beside(OmObject* path);

// Closes the stream and puts the new file in the old one's place. Gives the empty list, as `close`
// does.
OmObject* put_om_file_in_place(OmObject* stream);

// Closes the stream and removes the new file, whatever state either is in.
OmObject* discard_om_file_beside(OmObject* stream);
