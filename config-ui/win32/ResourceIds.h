#pragma once
// Resource ids of the desktop programs (C and resource-script syntax only).

#define IDI_TARNWICK 1
// The images of ImageListCommon, by index from IDI_IMAGE_FIRST.
#define IDI_IMAGE_FIRST 101
#define IDR_LOGO 201
