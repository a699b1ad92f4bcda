/* Symbol visibility and C linkage for the controller library's interfaces. */
#ifndef ZARNIK_EXPORT_H
#define ZARNIK_EXPORT_H

/* Marks a function or table that libmurlo.so exports; everything else is hidden. */
#define ZARNIK_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define ZARNIK_BEGIN_DECLS extern "C" {
#define ZARNIK_END_DECLS }
#else
#define ZARNIK_BEGIN_DECLS
#define ZARNIK_END_DECLS
#endif

#endif
