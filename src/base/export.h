// The one visibility switch: everything else in the module is hidden.
#ifndef BRIMSEL_EXPORT_H
#define BRIMSEL_EXPORT_H

#define BRIMSEL_EXPORT __attribute__((visibility("default")))

#endif
