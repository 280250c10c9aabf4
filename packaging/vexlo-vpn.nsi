; Installer of the Vexlo VPN Client: the tray program and its update framework.
; Built by the CMake target "installer"; BINDIR, OUTFILE and VERSION come from there.
Unicode true
!include "MUI2.nsh"

!ifndef BINDIR
  !error "BINDIR must name the folder holding vexlo-vpn.exe and WinSparkle.dll"
!endif
!ifndef OUTFILE
  !define OUTFILE "vexlo-vpn-setup.exe"
!endif
!ifndef VERSION
  !define VERSION "1.0.1"
!endif

!define PRODUCT "Vexlo VPN Client"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VexloVPNClient"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\Vexlo VPN"
InstallDirRegKey HKLM "Software\Vexlo\VPN Client" "InstallDir"
RequestExecutionLevel admin
SetCompressor /SOLID lzma

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Section "Install"
  SetShellVarContext all
  SetOutPath "$INSTDIR"
  File "${BINDIR}\vexlo-vpn.exe"
  File "${BINDIR}\WinSparkle.dll"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Vexlo VPN"
  CreateShortcut "$SMPROGRAMS\Vexlo VPN\${PRODUCT}.lnk" "$INSTDIR\vexlo-vpn.exe"
  CreateShortcut "$SMPROGRAMS\Vexlo VPN\Uninstall.lnk" "$INSTDIR\uninstall.exe"

  WriteRegStr HKLM "Software\Vexlo\VPN Client" "InstallDir" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Vexlo Networks"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vexlo-vpn.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Delete "$SMPROGRAMS\Vexlo VPN\${PRODUCT}.lnk"
  Delete "$SMPROGRAMS\Vexlo VPN\Uninstall.lnk"
  RMDir "$SMPROGRAMS\Vexlo VPN"
  Delete "$INSTDIR\vexlo-vpn.exe"
  Delete "$INSTDIR\WinSparkle.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  DeleteRegKey HKLM "Software\Vexlo\VPN Client"
  DeleteRegKey /ifempty HKLM "Software\Vexlo"
SectionEnd
