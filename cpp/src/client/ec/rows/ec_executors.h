// The process-wide pools of the coding rows, each created on first use and kept until the
// process ends: "encode_and_writeback" (64 threads) runs the managers' write-back tasks,
// "ec_coding_rows" ("threads.coding_rows") the per-stripe writes and loads, "ec_encoder"
// (hardware threads - 2, at least 2) the codec tasks, "ec_stripes_async"
// ("threads.ec_async_stripes") the segments' asynchronous flush-and-commit tasks, "ec_hand_off"
// (64 threads) the work the segments hand off for requests (HandOff: gates, maintenance calls,
// write-throughs, commits), apart from the flush-and-commit tasks, by the storage devices of their
// segments (GetEcHandOffKeyedExecutor: one device's runs take at most half of its threads), so that
// the runs held by one slow device leave threads for the files of others.
//
// Thread-safety: safe from any thread.

#ifndef NORVANE_EC_ROWS_EC_EXECUTORS_H_
#define NORVANE_EC_ROWS_EC_EXECUTORS_H_

namespace norvane {

class KeyedExecutor;
class ThreadPoolExecutor;

ThreadPoolExecutor* GetEncodeAndWritebackExecutor();
ThreadPoolExecutor* GetCodingRowsExecutor();
ThreadPoolExecutor* GetEcEncoderExecutor();
ThreadPoolExecutor* GetEcAsyncEncodeExecutor();
ThreadPoolExecutor* GetEcHandOffExecutor();
// The runs on the "ec_hand_off" pool by their devices; never destroyed.
KeyedExecutor* GetEcHandOffKeyedExecutor();
// Ends the threads of these pools after their queued tasks; the next use starts them again.
// REQUIRES: no file of the process is open.
void ShutdownEcRowExecutors();

}  // namespace norvane

#endif  // NORVANE_EC_ROWS_EC_EXECUTORS_H_
