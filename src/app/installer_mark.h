#pragma once
// The mark oru-pack looks for before it brands a file: an ELF section of this
// name, which only the installer's executable carries.

#define ORU_INSTALLER_SECTION ".oru_installer"

// Defines the mark; once, in the installer's main file.
#define ORU_DEFINE_INSTALLER_MARK()                                                       \
  [[gnu::used, gnu::section(ORU_INSTALLER_SECTION)]] static const char kOruInstallerMark[] = \
      "oru installer"
