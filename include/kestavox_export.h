/* Symbol visibility of the library's public interface. */
#ifndef KESTAVOX_EXPORT_H
#define KESTAVOX_EXPORT_H

#if defined(__GNUC__)
#define KVOX_API __attribute__((visibility("default")))
#else
#define KVOX_API
#endif

#endif /* KESTAVOX_EXPORT_H */
