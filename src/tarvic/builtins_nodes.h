// The node-tree built-ins (reading, reshaping, cloning, merging, deleting and saving
// configuration nodes), the node `sort` built-in, and the folder flags of a directory
// listing entry.
#pragma once

class ThreadStruct;
class ConfigNode;

// Sets the entry's bool subnodes has_subdirectories and is_empty for the folder at
// folderPath (a folder that cannot be listed is empty and has no subfolders).
void list_folder_flags(ThreadStruct* ts, ConfigNode* entry, const char* folderPath);

// True when every component of the node's full dotted name is a safe file name, so the
// file that save_node writes for it stays inside the data directory.
bool IsSavableNodeName(ThreadStruct* ts, ConfigNode* node);
