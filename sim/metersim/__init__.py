"""The simulated meter: its remote (command) interface, its FTP server, and a
plain FTP file server built from the same FTP code."""
