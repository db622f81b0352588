// Anchors each layer library so that it exists before its first module is written.
