; A small installer to try genbin on:
;   makensis -V2 -DOUTFILE=/tmp/sample_setup.exe samples/sample.nsi
;   build/bin/setupmender --action=genbin --setup=/tmp/sample_setup.exe --bin=/tmp/sample_setup.exe.bin
; The bin holds readme.txt, app.ini and docs\guide.txt end to end; the
; uninstaller and punctures.ini are left out.
Unicode true
SetCompressor /SOLID lzma

!ifndef OUTFILE
  !define OUTFILE "sample_setup.exe"
!endif
OutFile "${OUTFILE}"
Name "Sample product"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\SampleProduct"

VIProductVersion "1.2.3.4"
VIAddVersionKey "ProductName" "Sample product"
VIAddVersionKey "FileVersion" "1.2.3.4"
VIAddVersionKey "ProductVersion" "1.2.3.4"
VIAddVersionKey "FileDescription" "Sample product installer"
VIAddVersionKey "LegalCopyright" "Public domain sample"

Section
  SetOutPath "$INSTDIR"
  File "payload\readme.txt"
  File "payload\app.ini"
  File "payload\punctures.ini"
  SetOutPath "$INSTDIR\docs"
  File "payload\docs\guide.txt"
  ; WriteUninstaller does not create its folder.
  CreateDirectory "$INSTDIR\Uninstall"
  WriteUninstaller "$INSTDIR\Uninstall\Uninstall.exe"
SectionEnd

Section "Uninstall"
  RMDir /r "$INSTDIR"
SectionEnd
