/* Symbol visibility and C linkage for the controller library's interfaces. */
#ifndef ZARNIK_EXPORT_H
#define ZARNIK_EXPORT_H

/* Marks a function or table that libmurlo.so exports; everything else is hidden. */
#define ZARNIK_EXPORT __attribute__((visibility("default")))

/* Names that a layer of the controller defines and that a process may lack
 * (the device-attribute change of the core, the recovery, HA and
 * live-migration services): weak references, null when absent. A caller tests
 * ZARNIK_PRESENT(fn) before calling and answers as it would when that layer
 * cannot act. They are on their way out: testing/layers/weak_names.txt lists
 * the ones libmurlo carries, a layer that lands takes its names out, and no
 * new one is added (a lower layer reaches up through a table the upper layer
 * registers). */
#define ZARNIK_WEAK __attribute__((weak))
#define ZARNIK_PRESENT(fn) (&(fn) != NULL)

#ifdef __cplusplus
#define ZARNIK_BEGIN_DECLS extern "C" {
#define ZARNIK_END_DECLS }
#else
#define ZARNIK_BEGIN_DECLS
#define ZARNIK_END_DECLS
#endif

#endif
