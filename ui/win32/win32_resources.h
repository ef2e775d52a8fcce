// Ids of the resources in cvpn.rc (read by the resource compiler too: definitions only).
#pragma once

#define IDD_STATUS 101
#define IDM_STATUS 103
#define IDD_PROPERTIES 102
#define IDD_INPUT_SHORT 104
#define IDD_INPUT_LONG 105
#define IDC_LIST 901
#define IDC_INPUT_LABEL 101
#define IDC_INPUT_EDIT 102
