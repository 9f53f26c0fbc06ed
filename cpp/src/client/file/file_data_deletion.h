// The file layer's FileDataDeleter (client/volume/file_data_deleter.h): removes the stored data of
// a file that the metadata service deleted, from the storage descriptor the service answered.
//
// Thread safety: the deleter keeps no state; each call builds its own file object.

#ifndef NORVANE_FILE_FILE_DATA_DELETION_H_
#define NORVANE_FILE_FILE_DATA_DELETION_H_

#include "client/volume/file_data_deleter.h"

namespace norvane {

// A deleter that builds a temporary file object over the descriptor (its capability and layout
// as given, no size updates sent, no locks, data access allowed) and deletes the objects of every
// stripe of every segment on every device of its replica sets, through the volume's delete
// limiter. A capability that needs renewal is renewed through the volume, and the deletion goes
// on with the one it has. Throws what building the file object or deleting the objects throws
// (NorvaneException for a descriptor without capability or layout).
FileDataDeleter MakeFileDataDeleter();

}  // namespace norvane

#endif  // NORVANE_FILE_FILE_DATA_DELETION_H_
