var theCafeNews = [1];var theCafe = {"id": "42"};var theGames = 7;
