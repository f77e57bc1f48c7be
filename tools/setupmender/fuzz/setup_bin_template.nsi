; The installer setup_bin_fuzzer puts its input into: one stored (uncompressed)
; item "payload.tcpf", the last bytes of the file, and no CRC, so the fuzzer
; can replace the item's bytes and length without rebuilding the installer.
; makensis -DPAYLOAD=<placeholder file> -DOUTFILE=<installer> setup_bin_template.nsi
Unicode true
SetCompress off
CRCCheck off
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$TEMP\setup_bin_fuzzer"
Section
  SetOutPath "$INSTDIR"
  File "/oname=payload.tcpf" "${PAYLOAD}"
SectionEnd
