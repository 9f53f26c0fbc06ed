// The name under which the module registers its file system with NFS-Ganesha.
extern "C" {
const char norvane_fsal_name[] = "Norvane";
}
