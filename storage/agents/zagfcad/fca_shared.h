// Routines the fibre-channel array agent shares with the drive-array agent:
// the check for a loaded storage driver and the clean-up of an agent's
// registry objects.
#pragma once

#include "framework/queue.h"

// 1 when the named kernel driver is loaded, else 0:
//   "vqxarray"  a line of /proc/devices contains "qdx"
//   "kdxis"     a line of /proc/devices contains "kdxis"
//   "vqxfc"     /proc/scsi/vqxfcTS can be opened
// Any other name, or a /proc file that cannot be opened: 0.
int IsDriverLoaded(const char* driver);

// The clean-up of an array agent: removes agent_dir (its registry directory)
// with everything in it; takes every object off *list and unlinks the file of
// each storage-system object (name matching "*stsys*", kept in the directory
// shared by the storage agents, whose other files stay); then removes
// storage_dir and agent_dir when they are empty. Returns 0.
int cleanup_agent_objects(const char* agent_dir, const char* storage_dir, Q_NODE** list);
