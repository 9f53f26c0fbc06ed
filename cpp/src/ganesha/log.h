// The host's component logger, as the module uses it: a level per component and one function that
// formats and writes a message. The Log* macros test the level before anything is formatted;
// a fatal message is always written (what follows it is the host's behaviour).
// Safe from any thread.

#ifndef NORVANE_GANESHA_LOG_H_
#define NORVANE_GANESHA_LOG_H_

extern "C" {

typedef enum log_components_t {
  COMPONENT_FSAL = 0,
  COMPONENT_RW_LOCK = 1,
  COMPONENT_COUNT = 2,
} log_components_t;

typedef enum log_levels_t {
  NIV_NULL = 0,
  NIV_FATAL = 1,
  NIV_MAJ = 2,
  NIV_CRIT = 3,
  NIV_WARN = 4,
  NIV_EVENT = 5,
  NIV_INFO = 6,
  NIV_DEBUG = 7,
  NIV_MID_DEBUG = 8,
  NIV_FULL_DEBUG = 9,
} log_levels_t;

// The level of each component: messages at this level or a more severe one are written.
extern log_levels_t component_log_level[COMPONENT_COUNT];

void DisplayLogComponentLevel(log_components_t component, const char* file, int line,
                              const char* function, log_levels_t level, const char* format, ...)
    __attribute__((format(printf, 6, 7)));

}  // extern "C"

#define LogAtLevel(component, level, ...)                                                  \
  do {                                                                                     \
    if ((level) == NIV_FATAL || component_log_level[component] >= (level)) {               \
      DisplayLogComponentLevel(component, __FILE__, __LINE__, __func__, level, __VA_ARGS__); \
    }                                                                                      \
  } while (0)

#define LogFatal(component, ...) LogAtLevel(component, NIV_FATAL, __VA_ARGS__)
#define LogMajor(component, ...) LogAtLevel(component, NIV_MAJ, __VA_ARGS__)
#define LogCrit(component, ...) LogAtLevel(component, NIV_CRIT, __VA_ARGS__)
#define LogWarn(component, ...) LogAtLevel(component, NIV_WARN, __VA_ARGS__)
#define LogEvent(component, ...) LogAtLevel(component, NIV_EVENT, __VA_ARGS__)
#define LogDebug(component, ...) LogAtLevel(component, NIV_DEBUG, __VA_ARGS__)
#define LogFullDebug(component, ...) LogAtLevel(component, NIV_FULL_DEBUG, __VA_ARGS__)

#endif  // NORVANE_GANESHA_LOG_H_
