// What program control and the subsystems between it and the top reach above
// themselves: the profile database's object and folders, and the program's page display
// and run step. They sit higher in the stack, so they are reached through functions the
// top of the program installs at start-up (InstallRuntimeServices, which the tests'
// context set-up calls too). Until they are installed, a call that must give an answer
// raises "Internal: <service> is not available yet".
#pragma once

#include "core/sstring.h"

class Database;
class ThreadStruct;

struct UpperLayerHooks {
  // ---- Profile database ----
  // Deletes a database object (closing its connection and files).
  void (*deleteDatabase)(Database* database) = nullptr;
  // The folder of the database (null: the thread's current database).
  sstring (*databaseDirectory)(ThreadStruct* ts, Database* database) = nullptr;
  // Finishes the rows loaded so far, and reloads the item tables, of a database written
  // while reports wait for it.
  void (*finishDatabaseLoad)(ThreadStruct* ts, Database* database) = nullptr;
  void (*loadDatabaseItemTables)(ThreadStruct* ts, Database* database) = nullptr;

  // ---- The program's top ----
  // Shows a page of the web interface (a dotted template path).
  void (*displayPage)(ThreadStruct* ts, const char* pageName) = nullptr;
  // The run step of a process: a page, the web server or one action.
  void (*startRunning)(ThreadStruct* ts) = nullptr;
};

// The installed hooks (all null until start-up installs them).
const UpperLayerHooks& GetUpperLayerHooks();
// Installs the hooks for the whole process, before any thread but the main one runs.
void SetUpperLayerHooks(const UpperLayerHooks& hooks);

// The hooks' calls; each raises when its hook is not installed.
void DeleteDatabaseObject(Database* database);
sstring DatabaseDirectoryOf(ThreadStruct* ts, Database* database);
void FinishDatabaseLoad(ThreadStruct* ts, Database* database);
void LoadDatabaseItemTables(ThreadStruct* ts, Database* database);
void DisplayPageFromBelow(ThreadStruct* ts, const char* pageName);
void StartRunningFromBelow(ThreadStruct* ts);
