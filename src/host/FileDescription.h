// What a show file holds, for hosts that list files (tsrFile_describe): the
// file is recognised by its content and read with the library's codecs.
#pragma once

// JSON text (memory tag "GraphText", freed with mem_free), or null when
// memory ran out. See tsrFile_describe in tessara.h.
char* describeShowFile(const char* path);
