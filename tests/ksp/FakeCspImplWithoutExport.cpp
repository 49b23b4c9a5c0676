// A library in the implementation's place that lacks its export.
extern "C" __attribute__((visibility("default"))) int QXCspImplVersion() { return 1; }
