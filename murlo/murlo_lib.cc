// libmurlo.so is assembled from the components' static libraries; this unit
// holds what belongs to the shared library itself.
